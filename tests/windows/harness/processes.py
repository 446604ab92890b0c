"""The host processes behind a wine run, through psutil."""

import psutil


def windows_process(process, program):
    """The host process that runs program (its Windows path) for a run
    started with Prefix.start: the loader itself, which becomes the Windows
    process and shows the Windows command line as its own; should that ever
    differ, the process of the same prefix with that command line. None when
    neither runs."""
    try:
        loader = psutil.Process(process.pid)
        if loader.cmdline()[:1] == [program]:
            return loader
    except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
        pass
    prefix = str(process.prefix.path)
    for candidate in psutil.process_iter(["cmdline"]):
        if (candidate.info["cmdline"] or [])[:1] != [program]:
            continue
        try:
            if candidate.environ().get("WINEPREFIX") == prefix:
                return candidate
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            continue
    return None
