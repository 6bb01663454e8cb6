#pragma once
// The risk-management menu of manual mode: fixed stake, martingale,
// Masaniello, Soros or Soros with protection. The choice and its settings are
// written into the configuration and, for the file source, saved to its file,
// so the next run finds them.
#include <functional>
#include <string>
#include <vector>

namespace tarvelo {

class Console;
class ConfigSource;

// A setting as the configuration file holds it: section, key, text.
struct ConfigWrite {
  std::string section;
  std::string key;
  std::string value;
};

// Applies `writes` to the configuration and saves the file. The values stay
// in the configuration for this run even when the file cannot be written;
// then "{WARNING} <warning_could_not_save_credentials>: <reason>" goes to
// `emit`. True when the file was written.
bool write_back_config(ConfigSource& config, const std::vector<ConfigWrite>& writes,
                       const std::function<void(const std::string&)>& emit);

// The five entries of the menu, in menu order (number = index + 1).
const std::vector<std::string>& risk_management_entries();

// Every operation may throw InputCancelled (end of input) or
// ConsoleInterrupted (Ctrl+C) from a prompt.
class RiskMenu {
 public:
  RiskMenu(Console& console, ConfigSource& config, std::function<void(const std::string&)> emit);

  // Nothing asked when a management is already configured.
  void _configurar_gerenciamentos_interativo();

  void _configurar_mao_fixa();
  void _configurar_martingale_interativo();
  void _configurar_masaniello_interativo();
  void _configurar_soros_interativo();
  void _configurar_soros_protecao_interativo();

 private:
  void line(const std::string& text);
  // Integers 1..max_value, or the current value on an empty answer.
  long long ask_int(const std::string& prompt, long long current, long long max_value);
  // Any real, or the current value on an empty answer.
  double ask_real(const std::string& prompt, double current);
  void finish(const std::vector<ConfigWrite>& writes);

  Console& console_;
  ConfigSource& config_;
  std::function<void(const std::string&)> emit_;
};

}  // namespace tarvelo
