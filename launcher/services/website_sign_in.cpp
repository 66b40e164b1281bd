/*
 * Builds an AccountClient from the folder's settings and vault only long enough to redeem one
 * code, then wipes the code whether or not the sign-in worked.
 */
#include "website_sign_in.h"

#include "data_folder.h"
#include "platform/secret_vault.h"
#include "secret_files.h"
#include "settings.h"
#include "wipe.h"

namespace corvane {

bool CompleteWebsiteSignIn(const std::string& data_folder, std::string& code, AccountSeams seams) {
  // An empty code returns false before any file is read, and nothing is wiped.
  if (code.empty()) return false;
  const LauncherSettings settings = LoadSettings(data_folder + "/config.ini");
  platform::SecretVault vault(DataVaultOptions(data_folder));
  AccountClient account(AccountConfig{settings.account_server, settings.account_key,
                                      data_folder + "/" + std::string(kSessionFile.name), &vault},
                        std::move(seams));
  const bool signed_in = account.SignInWithCode(code);
  Wipe(code);
  return signed_in;
}

}  // namespace corvane
