"""Test support for nimbrook: the engine-format Veskan index writer (``support.veskan_writer``)
and an independent reference reader (``support.reference_reader``)."""
