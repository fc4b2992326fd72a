// A visitor built from lambdas, one per alternative of a variant:
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);
#pragma once

namespace mirel::policy {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace mirel::policy
