"""Test support for nimbrook: the engine-format Veskan index writer (``support.veskan_writer``)
and an independent reference reader (``support.reference_reader``).

``SANITIZED`` is true in the test run against the AddressSanitizer build, where the
sanitizer runtimes are preloaded into the interpreter and every child it starts."""
import os

SANITIZED = os.environ.get("NIMBROOK_SANITIZED") == "1"
