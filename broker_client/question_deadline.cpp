/*
 * Keeps one optional deadline per thread: each `QuestionDeadline` tightens it to the earlier value
 * on entry and restores the enclosing one on exit.
 */
#include "broker_client/question_deadline.hpp"

#include <algorithm>

namespace tarvelo::broker {
namespace {
thread_local std::optional<double> t_question_until;
}  // namespace

QuestionDeadline::QuestionDeadline(double until) : outer_(t_question_until) {
  t_question_until = outer_ ? std::min(*outer_, until) : until;
}

QuestionDeadline::~QuestionDeadline() { t_question_until = outer_; }

std::optional<double> question_deadline() { return t_question_until; }

}  // namespace tarvelo::broker
