// RedirectionGuard for an elevated run. An installer run elevated in a folder
// that others can write may be led by a junction or link that someone
// without those rights planted there into writing where they could not.
// Windows 10 22H2 and Windows 11 can refuse, for a process that asks, to
// follow a junction or link that a user without administrator rights made:
// the process redirection trust policy. Asked for whenever the token is
// elevated, before WinMain and so before any file is touched. Not asked for
// otherwise: it would then refuse the user's own links too.
//
// Both calls go through the call table, where they are looked up when called
// (late_calls.cpp): a Windows without them (7 to 10 before 22H2) starts as
// before. A policy that cannot be set leaves the run as it would have been
// without it, so its failure ends nothing.
#include "system_calls.h"

namespace
{

bool token_is_elevated()
{
    TOKEN_ELEVATION elevation = {};
    DWORD length = 0;
    // The process's own token as a pseudo-handle, which Windows 8 and later
    // take (the policy is newer still) and which needs no closing.
    return system_calls.GetTokenInformation(GetCurrentProcessToken(), TokenElevation, &elevation, sizeof elevation,
                                            &length) != FALSE &&
           elevation.TokenIsElevated != 0;
}

__attribute__((constructor)) void guard_redirections()
{
    if (!token_is_elevated()) {
        return;
    }
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy = {};
    policy.EnforceRedirectionTrust = 1;
    system_calls.SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

} // namespace
