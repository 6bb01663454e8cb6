// The production wiring of the credentials stores: the process translation
// table and standard output. Kept apart so that tests can build the stores
// with their own translator.
#include <iostream>
#include <utility>

#include "foundation/credentials.hpp"
#include "foundation/credentials_legacy.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {

namespace {

CredentialsStoreOptions process_options(std::filesystem::path folder) {
  CredentialsStoreOptions options;
  options.folder = std::move(folder);
  options.out = &std::cout;
  options.translate = [](std::string_view key, std::string_view name, std::string_view value) {
    if (name.empty()) return t(key);
    return t(key, {{name, TValue(value)}});
  };
  return options;
}

}  // namespace

CredentialsManagerAutoMigrate::CredentialsManagerAutoMigrate() : CredentialsManagerAutoMigrate(std::filesystem::path(".")) {}

CredentialsManagerAutoMigrate::CredentialsManagerAutoMigrate(std::filesystem::path folder)
    : CredentialsManagerAutoMigrate(process_options(std::move(folder))) {}

LegacyCredentialsManager::LegacyCredentialsManager() : LegacyCredentialsManager(std::filesystem::path(".")) {}

LegacyCredentialsManager::LegacyCredentialsManager(std::filesystem::path folder)
    : LegacyCredentialsManager(process_options(std::move(folder))) {}

}  // namespace tarvelo
