#pragma once
// For an object that is not owned through a shared_ptr and hands callbacks to the loop: the
// callbacks hold it weakly, so one that runs after the object has gone does nothing.
// The object's own thread only (the loop's, in the host): forget() and the callbacks must not run
// on two threads at once.
#include <memory>
#include <utility>

namespace tavrin {

template <class T>
class WeakSelf {
 public:
  explicit WeakSelf(T* self) : self_(std::make_shared<T*>(self)) {}
  ~WeakSelf() { forget(); }
  WeakSelf(const WeakSelf&) = delete;
  WeakSelf& operator=(const WeakSelf&) = delete;

  // From here on the callbacks do nothing, as if the object had gone.
  void forget() { *self_ = nullptr; }

  // A callback that runs body(object, args...) while the object lives, and nothing after.
  template <class F>
  auto bind(F body) const {
    return [weak = std::weak_ptr<T*>(self_), body = std::move(body)](auto&&... args) mutable {
      if (auto self = weak.lock(); self && *self) body(**self, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<T*> self_;
};

}  // namespace tavrin
