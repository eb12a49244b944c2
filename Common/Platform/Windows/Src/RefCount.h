#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quorvel {

// The counting interface of every shared object. Always inherited virtually, so that an
// object implementing several counted interfaces has exactly one count.
class IRefCount {
 public:
  virtual int32_t AddRef() = 0;
  // Destroys the object when the count reaches 0; returns the new count.
  virtual int32_t Release() = 0;

 protected:
  virtual ~IRefCount() = default;
};

// A new object is born with count 1, owned by its creator. Thread-safe.
class IRefCountImpl : public virtual IRefCount {
 public:
  IRefCountImpl() = default;
  IRefCountImpl(const IRefCountImpl&) = delete;
  IRefCountImpl& operator=(const IRefCountImpl&) = delete;

  int32_t AddRef() override;
  int32_t Release() override;

 protected:
  ~IRefCountImpl() override = default;
  // Runs once the count has reached 0; destroys the object. A type may keep the object for
  // reuse instead, and calls Revive before handing it out again.
  virtual void OnLastRelease() { delete this; }
  // A kept object starts again with count 1, owned by whoever takes it.
  void Revive() { count_.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_{1};
};

// Holder of one counted reference. It adopts the reference it is given (no AddRef), and
// releases it when reset, reassigned or destroyed. Copying takes a reference of its own.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  explicit RefPtr(T* adopted) : pointer_(adopted) {}

  // Holds an object that lives on elsewhere: takes a reference of its own.
  static RefPtr Share(T* pointer) {
    if (pointer != nullptr) pointer->AddRef();
    return RefPtr(pointer);
  }

  RefPtr(const RefPtr& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  RefPtr(RefPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  template <class U>
  RefPtr(const RefPtr<U>& other) : pointer_(other.get()) {  // NOLINT(google-explicit-constructor)
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  template <class U>
  RefPtr(RefPtr<U>&& other) noexcept : pointer_(other.Detach()) {}  // NOLINT

  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }

  ~RefPtr() { reset(); }

  // Releases the held object and adopts the new one.
  void reset(T* adopted = nullptr) {
    T* old = std::exchange(pointer_, adopted);
    if (old != nullptr) old->Release();
  }

  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(pointer_, nullptr); }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.pointer_ == b.pointer_; }
  friend bool operator==(const RefPtr& a, std::nullptr_t) { return a.pointer_ == nullptr; }

 private:
  T* pointer_ = nullptr;
};

// Makes a new counted object; the holder adopts its initial reference.
template <class T, class... Args>
RefPtr<T> MakeRef(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace quorvel
