// The start's check that SECRET_KEY still opens the secrets stored under keys derived from it (the AI
// keys, the mail and secure-messaging passwords, the storage and office editor secrets): a key changed
// since they were saved is reported once, in French, rather than met later as failures.
#pragma once

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}

namespace qn::services {

// False, after one error line in the log, when a stored secret does not open with `cipher`; true when
// every one tried opens or none is stored. One value is tried per column.
bool check_stored_secrets(sql::Session& s, const crypto::SettingsCipher& cipher);

}  // namespace qn::services
