// The management summary of the run's trading parameters.
#include "bot/money/money_management.hpp"
#include "bot/parameters/trading_parameters.hpp"

namespace tarvelo {

std::string money_management_text(bool has_masaniello_plan) {
  return _obter_texto_gerenciamento(trading_parameters().snapshot(), has_masaniello_plan);
}

}  // namespace tarvelo
