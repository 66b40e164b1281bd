// The website sign-in a "corvane://" link's one-time code completes, before
// any window: by the first instance at start, or by a later start before it
// hands the link over.
#pragma once

#include <string>

#include "account_client.h"

namespace corvane {

// Reads only the account settings of data_folder's config.ini, redeems the
// code and saves the session in the folder's session.dat for the next
// restore. The code is wiped. True when the session was saved.
bool CompleteWebsiteSignIn(const std::string& data_folder, std::string& code, AccountSeams seams = {});

}  // namespace corvane
