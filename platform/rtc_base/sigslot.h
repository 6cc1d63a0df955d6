/*
 * Records each connection on both sides: the signal keeps an ordered list of receivers with their
 * member functions, the receiver a set of the signals that point at it. Connecting fills both, and
 * a side that is destroyed tells the other to drop its entry. Emission walks the signal's list
 * with the policy's lock held while the slots run, so a policy that really locks must be
 * recursive. Two abstract interfaces let each side reach the other without knowing the slots'
 * argument types.
 */
#ifndef PLATFORM_RTC_BASE_SIGSLOT_H_
#define PLATFORM_RTC_BASE_SIGSLOT_H_

// Signals and slots: an object that derives from has_slots<> connects its member functions
// to a signal; the connection ends when either side is destroyed. Emission calls the slots
// in connection order on the emitting thread. A slot may disconnect itself or others, or
// connect new slots, while the signal is being emitted.

#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

namespace sigslot {

// Threading policies: the lock that guards a signal's or a receiver's connection lists.
class single_threaded {
 public:
  // No locking at all, so a signal with this policy and its receivers must stay on one thread.
  void lock() {}
  void unlock() {}
};

// One lock per object; recursive so that slots may (dis)connect during emission.
class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  // A std::recursive_mutex cannot be copied, so a copy starts with an unlocked mutex of its own;
  // assignment likewise leaves both mutexes as they are.
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// One lock shared by every object that uses this policy.
class multi_threaded_global {
 public:
  // With one lock there is no order between a signal's and a receiver's lock to keep, but a slot
  // that runs long holds up other threads at every object with this policy.
  void lock() { mutex().lock(); }
  void unlock() { mutex().unlock(); }

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex m;
    return m;
  }
};

#ifndef SIGSLOT_DEFAULT_MT_POLICY
// May be defined before this header is included, but must be the same throughout a program, since
// it decides the type that has_slots<> and signal0<> name.
#define SIGSLOT_DEFAULT_MT_POLICY multi_threaded_local
#endif

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : m_mutex(mtx) { m_mutex->lock(); }
  ~lock_block() { m_mutex->unlock(); }

 private:
  mt_policy* m_mutex;
};

class has_slots_interface;

class _signal_base_interface {
 public:
  // Called by a receiver that is dropping its connections; the signal removes its entries and does
  // not call the receiver back.
  virtual void slot_disconnect(has_slots_interface* pslot) = 0;
  virtual void slot_duplicate(const has_slots_interface* poldslot, has_slots_interface* pnewslot) = 0;

 protected:
  // Protected and not virtual, so that nothing can delete a signal through this interface.
  ~_signal_base_interface() = default;
};

class has_slots_interface {
 public:
  virtual void signal_connect(_signal_base_interface* sender) = 0;
  virtual void signal_disconnect(_signal_base_interface* sender) = 0;
  virtual void disconnect_all() = 0;

 protected:
  ~has_slots_interface() = default;
};

// Base of every receiver. Copying a receiver copies its connections.
template <class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class has_slots : public has_slots_interface, public mt_policy {
 public:
  has_slots() = default;
  has_slots(const has_slots& other) : has_slots_interface(), mt_policy() {
    lock_block<mt_policy> lock(const_cast<has_slots*>(&other));
    for (_signal_base_interface* sender : other.m_senders) {
      sender->slot_duplicate(&other, this);
      // slot_duplicate changes the signal's list only, so the copy has to enter the signal in its
      // own set.
      m_senders.insert(sender);
    }
  }
  has_slots& operator=(const has_slots&) = delete;
  virtual ~has_slots() { disconnect_all(); }

  void signal_connect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    m_senders.insert(sender);
  }

  void signal_disconnect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    m_senders.erase(sender);
  }

  void disconnect_all() override {
    std::set<_signal_base_interface*> senders;
    {
      lock_block<mt_policy> lock(this);
      // The set is emptied under the receiver's lock, which this block then releases before the
      // signals are called: slot_disconnect takes the signal's lock, and connect takes the two in
      // the opposite order, signal first.
      senders.swap(m_senders);
    }
    for (_signal_base_interface* sender : senders) sender->slot_disconnect(this);
  }

 private:
  std::set<_signal_base_interface*> m_senders;
};

// A connection stores the receiver and its member-function pointer without heap
// allocation, so that emission on the data path costs no more than an indirect call.
template <class... Args>
class _opaque_connection {
 public:
  // DestT is known only here; the two function pointers, instantiated for it, carry the type on.
  // The target is kept twice: as the DestT address for calls, and as the interface address for
  // comparing receivers.
  template <class DestT>
  _opaque_connection(DestT* pd, void (DestT::*pm)(Args...))
      : m_emitter(&_opaque_connection::emitter<DestT>),
        m_rebind(&_opaque_connection::rebind<DestT>),
        m_pdest(pd),
        m_pdest_iface(pd) {
    using pm_t = void (DestT::*)(Args...);
    static_assert(sizeof(pm_t) <= sizeof(m_pmethod), "member function pointer too large");
    std::memcpy(m_pmethod, &pm, sizeof(pm_t));
  }

  has_slots_interface* getdest() const { return m_pdest_iface; }

  _opaque_connection duplicate(has_slots_interface* newtarget) const {
    _opaque_connection res = *this;
    // The two addresses can differ under multiple inheritance. If the interface lies 8 bytes into
    // DestT, rebind yields newtarget minus 8. The new target must therefore be part of a DestT.
    res.m_pdest = m_rebind(newtarget);
    res.m_pdest_iface = newtarget;
    return res;
  }

  template <class... CallArgs>
  void emit(CallArgs&&... args) const {
    m_emitter(this, std::forward<CallArgs>(args)...);
  }

 private:
  template <class DestT>
  static void emitter(const _opaque_connection* self, Args... args) {
    using pm_t = void (DestT::*)(Args...);
    pm_t pm;
    // Copied out before the call because a slot may disconnect itself, which frees this
    // connection; nothing reads self once the slot has started.
    std::memcpy(&pm, self->m_pmethod, sizeof(pm_t));
    (static_cast<DestT*>(self->m_pdest)->*pm)(args...);
  }

  template <class DestT>
  static void* rebind(has_slots_interface* p) {
    return static_cast<DestT*>(p);
  }

  void (*m_emitter)(const _opaque_connection*, Args...);
  void* (*m_rebind)(has_slots_interface*);
  void* m_pdest;
  has_slots_interface* m_pdest_iface;
  alignas(void*) unsigned char m_pmethod[16];
};

template <class mt_policy, class... Args>
class signal_with_thread_policy : public _signal_base_interface, public mt_policy {
  using connection = _opaque_connection<Args...>;
  using connections_list = std::list<connection>;

 public:
  signal_with_thread_policy() = default;
  signal_with_thread_policy(const signal_with_thread_policy& other) : _signal_base_interface(), mt_policy() {
    lock_block<mt_policy> lock(const_cast<signal_with_thread_policy*>(&other));
    for (const connection& c : other.m_connected_slots) {
      // The receiver must know of the copy too, or its destruction would leave a dangling entry in
      // the copy's list.
      c.getdest()->signal_connect(this);
      m_connected_slots.push_back(c);
    }
  }
  signal_with_thread_policy& operator=(const signal_with_thread_policy&) = delete;
  ~signal_with_thread_policy() {
    disconnect_all();
    // Destroyed from inside one of its own slots: release the holds of the emissions under way.
    for (EmitFrame* frame = m_emitting; frame; frame = frame->outer) {
      frame->destroyed = true;
      // Each emission under way took the recursive lock once, so it is released once per frame:
      // two nested emissions need two unlocks. The frames lie on the stacks of those emit calls
      // and outlive the signal.
      this->unlock();
    }
  }

  template <class DestT>
  void connect(DestT* pclass, void (DestT::*pmemfun)(Args...)) {
    static_assert(std::is_base_of_v<has_slots_interface, DestT>,
                  "the receiver must derive from sigslot::has_slots");
    lock_block<mt_policy> lock(this);
    // Duplicates are not filtered: a receiver connected twice with the same function is called
    // twice per emission.
    m_connected_slots.emplace_back(pclass, pmemfun);
    pclass->signal_connect(static_cast<_signal_base_interface*>(this));
  }

  // A slot may destroy the signal's owner (and so the signal) while it runs: emission then
  // stops without touching the signal again.
  template <class... CallArgs>
  void emit(CallArgs&&... args) {
    // Locked by hand instead of with lock_block, because a signal destroyed by a slot has already
    // given up this hold and must not be unlocked again.
    this->lock();
    EmitFrame frame{false, m_emitting};
    m_emitting = &frame;
    // m_current_iterator always points at the next slot to call, so that a slot that
    // disconnects the next one moves it on (see erase).
    m_current_iterator = m_connected_slots.begin();
    while (m_current_iterator != m_connected_slots.end()) {
      const connection& conn = *m_current_iterator;
      // A slot connected meanwhile goes to the end of the list. With A and B connected, a C added
      // while A runs is still called in this emission; added while B runs, it waits for the next,
      // as the iterator is already at the end.
      ++m_current_iterator;
      // Passed on as lvalues, not forwarded, so that one slot cannot move a value away from the
      // slots after it.
      conn.emit(args...);
      // The flag is in this call's own frame, so it can be read even when the signal is gone.
      if (frame.destroyed) return;
    }
    m_emitting = frame.outer;
    this->unlock();
  }

  template <class... CallArgs>
  void operator()(CallArgs&&... args) {
    emit(std::forward<CallArgs>(args)...);
  }

  bool is_empty() {
    lock_block<mt_policy> lock(this);
    return m_connected_slots.empty();
  }

  bool is_connected(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    for (const connection& c : m_connected_slots)
      if (c.getdest() == pclass) return true;
    return false;
  }

  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    while (!m_connected_slots.empty()) {
      // Read before pop_front frees the node. A receiver with several connections is told several
      // times, which is harmless as erasing an absent signal does nothing.
      has_slots_interface* pdest = m_connected_slots.front().getdest();
      m_connected_slots.pop_front();
      pdest->signal_disconnect(static_cast<_signal_base_interface*>(this));
    }
    // The old position is gone with its node; at the end, an emission under way stops after the
    // current slot.
    m_current_iterator = m_connected_slots.end();
  }

  void disconnect(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    for (auto it = m_connected_slots.begin(); it != m_connected_slots.end(); ++it) {
      if (it->getdest() == pclass) {
        erase(it);
        pclass->signal_disconnect(static_cast<_signal_base_interface*>(this));
        return;
      }
    }
  }

 private:
  void erase(typename connections_list::iterator it) {
    // With A, B and C connected and A running, the iterator is at B. If A disconnects B, it moves
    // to C, and B is not called. Between emissions it rests at the end and matches no entry.
    if (m_current_iterator == it) ++m_current_iterator;
    m_connected_slots.erase(it);
  }

  void slot_disconnect(has_slots_interface* pslot) override {
    lock_block<mt_policy> lock(this);
    for (auto it = m_connected_slots.begin(); it != m_connected_slots.end();) {
      // Taken first, since erase invalidates the iterator of the removed node, while a list keeps
      // the others valid.
      auto next = std::next(it);
      if (it->getdest() == pslot) erase(it);
      it = next;
    }
  }

  void slot_duplicate(const has_slots_interface* oldtarget, has_slots_interface* newtarget) override {
    lock_block<mt_policy> lock(this);
    for (auto it = m_connected_slots.begin(); it != m_connected_slots.end(); ++it) {
      // Appending while iterating is fine for a list, and the loop ends because the appended
      // entries have the new target and do not match the old one.
      if (it->getdest() == oldtarget) m_connected_slots.push_back(it->duplicate(newtarget));
    }
  }

  // One per emit call in progress, linked from the innermost outwards, through which the
  // destructor tells each call that the signal is gone.
  struct EmitFrame {
    bool destroyed;
    EmitFrame* outer;
  };

  connections_list m_connected_slots;
  typename connections_list::iterator m_current_iterator = m_connected_slots.end();
  EmitFrame* m_emitting = nullptr;
};

// The parameter pack takes every argument, so the policy is fixed to the default here; the
// numbered forms below accept another one last, as in signal1<int, single_threaded>.
template <class... Args>
using signal = signal_with_thread_policy<SIGSLOT_DEFAULT_MT_POLICY, Args...>;

template <class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal0 = signal_with_thread_policy<mt_policy>;
template <class A1, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <class A1, class A2, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;
template <class A1, class A2, class A3, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal3 = signal_with_thread_policy<mt_policy, A1, A2, A3>;
template <class A1, class A2, class A3, class A4, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal4 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4>;
template <class A1, class A2, class A3, class A4, class A5, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal5 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5>;
template <class A1, class A2, class A3, class A4, class A5, class A6,
          class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal6 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5, A6>;
template <class A1, class A2, class A3, class A4, class A5, class A6, class A7,
          class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal7 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5, A6, A7>;
template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal8 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5, A6, A7, A8>;

}  // namespace sigslot

#endif  // PLATFORM_RTC_BASE_SIGSLOT_H_
