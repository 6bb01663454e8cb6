// The version module run by itself: the version text and the information map
// of the version record (the working folder's, else the one beside the program).
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/version_record.hpp"

namespace {

std::string text(const std::string& s) { return nlohmann::json(s).dump(); }

// The map as one JSON object, its members in the order of get_version_info.
std::string render(const tarvelo::VersionInfo& info) {
  return fmt::format(R"({{"version": {}, "major": {}, "minor": {}, "patch": {}, "last_updated": {}, "description": {}}})",
                     text(info.version), info.major, info.minor, info.patch, text(info.last_updated),
                     text(info.description));
}

}  // namespace

int main() {
  try {
    const std::string version = tarvelo::get_version();
    const tarvelo::VersionInfo info = tarvelo::get_version_info();
    fmt::print("Versão atual: {}\n", version);
    fmt::print("Informações: {}\n", render(info));
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "❌ Erro: {}\n", e.what());
    return 1;
  }
}
