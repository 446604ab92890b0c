"""RedirectionGuard for an elevated run, under the 32-bit wine.

Run elevated, the program asks Windows (10 22H2 and later) to refuse to
follow junctions and links that users without administrator rights made:
SetProcessMitigationPolicy with the redirection trust policy (16) and its
flag EnforceRedirectionTrust (bit 0 of a DWORD, size 4), before WinMain.
Wine 8 starts every program with an elevated token (its elevation type is
full) and takes the policy without doing anything (a stub that answers
success), so what can be seen here is the call itself:

- the call-fault variant's log (harness/calllog.py) shows the elevation
  query (GetTokenInformation, class TokenElevation = 20) and its answer,
  then the policy call with its arguments, as the first two calls of the
  run, before any file call;
- started with the limited token linked to wine's elevated one
  (launcher.exe --limited, as Windows starts a program for an administrator
  who has not confirmed elevation), the query answers not elevated and no
  policy call is made;
- a policy call that fails (ERROR_INVALID_PARAMETER, what a Windows without
  the policy gives), or an elevation query that fails (ERROR_PROC_NOT_FOUND,
  a Windows without it in kernelbase.dll), changes nothing else: the unit is
  installed, exit 0 and the success box;
- the product itself makes the call when elevated and not when limited, as
  wine's own note of the stub says ("fixme:process:SetProcessMitigationPolicy
  (16, ADDRESS, 4): stub"), and installs the unit either way.

The runs have no display: the box returns at once and is read from wine's
relay trace."""

import re
from dataclasses import dataclass

import pytest

from harness import calllog, checks, constants, units

TOKEN_ELEVATION = "class 20"
POLICY_ARGUMENTS = ("policy 16", "flags 0x1", "size 4")
UNIT = "unit.dcu"
# Wine's note of the stub, with the policy and the size it was given.
STUB = re.compile(rb"fixme:process:SetProcessMitigationPolicy \((\d+), [0-9A-Fa-f]+, (\d+)\): stub")


@dataclass(frozen=True)
class Case:
    name: str
    limited: bool  # started with the limited token
    plan: str  # QUARNEL_FAIL
    elevated: str | None  # the query's answer in the log; None: it failed
    policy: bool  # the policy call is made

    def __str__(self):
        return self.name


CASES = [
    Case("elevated", False, "", "elevated 1", True),
    Case("limited", True, "", "elevated 0", False),
    Case("policy-refused", False, calllog.plan(("SetProcessMitigationPolicy#1", 87)), "elevated 1", True),
    Case("elevation-unknown", False, calllog.plan(("GetTokenInformation#1", 127)), None, False),
]


def start(prefix, exe, folder, limited, launcher, **options):
    if limited:
        return prefix.run(prefix.install(launcher), folder, args=["--limited", exe], **options)
    return prefix.run(exe, folder, **options)


def installed_problems(folder, result):
    """The run went on as any other: the unit installed, the success box."""
    problems = checks.box_problems(result, kind="success", exit_code=0)
    return problems + units.states_problems(folder, {UNIT: units.text(UNIT)})


def log_problems(case, calls):
    """The guard's calls, as the case expects them, first in the log."""
    problems = []
    query = [c for c in calls if c.name == "GetTokenInformation"]
    policy = [c for c in calls if c.name == "SetProcessMitigationPolicy"]
    want_query = (TOKEN_ELEVATION,) if case.elevated is None else (TOKEN_ELEVATION, case.elevated)
    if len(query) != 1 or query[0].paths != want_query:
        problems.append(f"the elevation query: {[str(c) for c in query]}, expected one with {want_query}")
    if case.policy:
        if len(policy) != 1 or policy[0].paths != POLICY_ARGUMENTS:
            problems.append(f"the policy call: {[str(c) for c in policy]}, expected one with {POLICY_ARGUMENTS}")
    elif policy:
        problems.append(f"a policy call made: {[str(c) for c in policy]}")
    first = [c.name for c in calls[: 1 + case.policy]]
    if first != ["GetTokenInformation", "SetProcessMitigationPolicy"][: 1 + case.policy]:
        problems.append(f"the run's first calls are {first}: the guard's calls do not come first")
    injected = calllog.injected(calls)
    if len(injected) != len(calllog.plan_failures(case.plan)):
        problems.append(f"the planned failure {case.plan!r} was not made: {[str(c) for c in injected]}")
    return problems


@pytest.mark.parametrize("case", CASES, ids=str)
def test_guard_calls_in_the_log(case, build, wine_prefix):
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(build(constants.CALL_FAULTS.target))
    folder = prefix.folder(case.name)
    (folder / UNIT).write_bytes(units.text(UNIT))
    env = {"QUARNEL_FAIL": case.plan} if case.plan else {}
    result = start(prefix, exe, folder, case.limited, build("launcher"), env=env, call_log=True)
    try:
        calls = calllog.parse(result.call_log or b"")
    except calllog.LogError as error:
        checks.fail_setup(f"call log: {error}")
    ran = checks.ran_problems(result)
    if not calls:
        ran.append("no call logged")
    checks.judge(checks.product(), log_problems(case, calls) + installed_problems(folder, result), ran)


@pytest.mark.parametrize("limited", [False, True], ids=["elevated", "limited"])
def test_product_asks_when_elevated(limited, product_exe, build, wine_prefix):
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(product_exe)
    folder = prefix.folder(f"product-{limited}")
    (folder / UNIT).write_bytes(units.text(UNIT))
    result = start(prefix, exe, folder, limited, build("launcher"), debug="-all,+relay,fixme+process")
    stubs = [(int(policy), int(size)) for policy, size in STUB.findall(result.log)]
    want = [] if limited else [(16, 4)]
    problems = [] if stubs == want else [f"wine noted the policy calls {stubs}, expected {want}"]
    checks.judge(checks.product(), problems + installed_problems(folder, result), checks.ran_problems(result))
