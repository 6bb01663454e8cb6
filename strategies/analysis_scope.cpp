/*
 * Keeps a per-thread stack of open scope memos: construction pushes one over the thread's current
 * memo and destruction restores its outer, so scopes on one thread must end in the reverse order
 * of their opening.
 */
#include "strategies/analysis_scope.hpp"

#include "strategies/analysis_memo.hpp"

namespace tarvelo {
namespace {

thread_local AnalysisScope::Memo* current = nullptr;

}  // namespace

AnalysisScope::AnalysisScope(CandleSpan candles) : memo_(std::make_unique<Memo>()) {
  memo_->candles = candles;
  memo_->outer = current;
  memo_->entries.reserve(16);
  current = memo_.get();
}

AnalysisScope::~AnalysisScope() { current = memo_->outer; }

namespace analysis_memo {

using Memo = AnalysisScope::Memo;

Memo* of(CandleSpan velas) {
  if (velas.empty()) return nullptr;
  // Searches from the innermost scope outward and matches by start address and length, never by
  // contents; an empty span matches no scope.
  for (Memo* memo = current; memo; memo = memo->outer)
    if (memo->candles.data() == velas.data() && memo->candles.size() == velas.size()) return memo;
  return nullptr;
}

const indicators_common::Prices& prices(CandleSpan velas, indicators_common::Prices& own) {
  Memo* memo = of(velas);
  if (!memo) return own = indicators_common::prices(velas);
  if (!memo->prices) memo->prices = indicators_common::prices(velas);
  return *memo->prices;
}

}  // namespace analysis_memo
}  // namespace tarvelo
