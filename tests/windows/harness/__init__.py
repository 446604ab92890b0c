"""The Windows legs' shared machinery: wine loaders, prefixes, displays, the
message box, traces and the checks' problem lists. The tests use it through
the fixtures in conftest.py; a leg is one test module with no set-up of its
own."""
