#pragma once

#include <optional>

namespace tarvelo::broker {

// While alive, what the calling thread asks the broker about its orders (a
// lookup, a result) is over by `until`, the process clock's monotonic
// seconds: every reply wait ends by then, no request starts after it, and
// what is known then is the answer (never an absence proven by less than
// whole lists). Scopes nest; the earliest deadline holds.
class QuestionDeadline {
 public:
  explicit QuestionDeadline(double until);
  ~QuestionDeadline();
  QuestionDeadline(const QuestionDeadline&) = delete;
  QuestionDeadline& operator=(const QuestionDeadline&) = delete;

 private:
  std::optional<double> outer_;
};
// The calling thread's question deadline, when one is in scope.
std::optional<double> question_deadline();

}  // namespace tarvelo::broker
