#ifndef PLATFORM_RTC_BASE_WEAK_PTR_H_
#define PLATFORM_RTC_BASE_WEAK_PTR_H_

#include <memory>
#include <utility>

namespace rtc {

namespace internal {

// Shared between a factory and the weak pointers it handed out; cleared when the owner
// goes or invalidates them.
struct WeakReferenceFlag {
  bool valid = true;
};

}  // namespace internal

// A pointer that reads as null once its object is gone. The object holds a
// WeakPtrFactory as its last member; WeakPtrs are made, copied, checked and dropped on the
// object's thread only (no lock; the flag's count is the only shared state).
template <class T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  template <class U>
  WeakPtr(const WeakPtr<U>& other)  // NOLINT(runtime/explicit)
      : flag_(other.flag_), ptr_(other.ptr_) {}

  T* get() const { return flag_ && flag_->valid ? ptr_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

  template <class U>
  bool operator==(const WeakPtr<U>& other) const { return get() == other.get(); }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }

 private:
  template <class U>
  friend class WeakPtr;
  template <class U>
  friend class WeakPtrFactory;

  WeakPtr(std::shared_ptr<internal::WeakReferenceFlag> flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}

  std::shared_ptr<internal::WeakReferenceFlag> flag_;
  T* ptr_ = nullptr;
};

// Hands out WeakPtrs to one object and invalidates them all when it is destroyed.
template <class T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
  ~WeakPtrFactory() { InvalidateWeakPtrs(); }
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() {
    if (!flag_) flag_ = std::make_shared<internal::WeakReferenceFlag>();
    return WeakPtr<T>(flag_, ptr_);
  }
  // Every WeakPtr handed out so far reads null from now on; new ones work again.
  void InvalidateWeakPtrs() {
    if (flag_) flag_->valid = false;
    flag_.reset();
  }
  bool HasWeakPtrs() const { return flag_ && flag_.use_count() > 1; }

 private:
  T* const ptr_;
  std::shared_ptr<internal::WeakReferenceFlag> flag_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_WEAK_PTR_H_
