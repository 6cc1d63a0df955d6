#ifndef PLATFORM_API_SCOPED_REFPTR_H_
#define PLATFORM_API_SCOPED_REFPTR_H_

#include <cstddef>
#include <utility>

namespace rtc {

// Holds one reference to an object that counts its own references (AddRef and Release,
// the object deciding what the last Release does). Not thread-safe itself; the count is.
template <class T>
class scoped_refptr {
 public:
  using element_type = T;

  scoped_refptr() = default;
  scoped_refptr(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  scoped_refptr(T* p) : ptr_(p) {   // NOLINT(runtime/explicit)
    if (ptr_) ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& r) : scoped_refptr(r.ptr_) {}
  scoped_refptr(scoped_refptr&& r) noexcept : ptr_(r.release()) {}
  ~scoped_refptr() {
    if (ptr_) ptr_->Release();
  }

  scoped_refptr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = ptr_;
    ptr_ = p;
    if (old) old->Release();
    return *this;
  }
  scoped_refptr& operator=(const scoped_refptr& r) { return *this = r.ptr_; }
  scoped_refptr& operator=(scoped_refptr&& r) noexcept {
    scoped_refptr(std::move(r)).swap(*this);
    return *this;
  }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }

  // Gives up the reference without releasing it; the caller now owns it.
  T* release() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  void swap(scoped_refptr& r) noexcept { std::swap(ptr_, r.ptr_); }

  friend bool operator==(const scoped_refptr& a, const scoped_refptr& b) { return a.ptr_ == b.ptr_; }
  friend bool operator==(const scoped_refptr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace rtc

#endif  // PLATFORM_API_SCOPED_REFPTR_H_
