/*
 * account_wrappers.h - fake system accounts for tests (tests only): the cwrap
 * wrappers give a test program its own passwd and group files (nss_wrapper)
 * and its own PAM stack over a pam_matrix password file (pam_wrapper).
 *
 * A test program with its own main calls RunUnderAccountWrappers first: the
 * first run writes the files into a private folder and runs the program
 * again with the wrappers preloaded (after the sanitizer runtimes, which
 * must come first), then removes the folder and ends with the child's
 * status; inside the child the call returns and the tests run.
 *
 * The accounts: root and daemon (system accounts, daemon listed in
 * "staff"); alice, dave (in "staff"), erin (primary group "staff"), bob
 * (outside), frank (whose password belongs to another PAM service), and
 * user001..user300 (group "many"). Passwords: "<name>-pw" for the service
 * "mervane" (root's too). MERVANE_ACCOUNTS_PREFIX points usermod at the
 * same passwd file.
 */
#ifndef MERVANE_TESTKIT_ACCOUNT_WRAPPERS_H
#define MERVANE_TESTKIT_ACCOUNT_WRAPPERS_H

#include <string>

namespace mvtest {

// Returns in the wrapped child; the first run never returns.
void RunUnderAccountWrappers(int argc, char** argv);
// The wrapped child's folder: etc/passwd, etc/group, passdb, pam.d/.
std::string AccountWrapperDir();
// The pam_matrix password file.
std::string PassdbPath();

} // namespace mvtest

#endif
