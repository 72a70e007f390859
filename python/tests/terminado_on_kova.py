"""A pytest plugin that runs terminado's own tests (Debian's
python3-terminado ships them) with kova's PtyProcessUnicode in place of
ptyprocess's: ``pytest -p terminado_on_kova .../terminado/tests``."""

import terminado.management

import kova

terminado.management.PtyProcessUnicode = kova.PtyProcessUnicode


def pytest_report_header():
    return "terminado on kova: %s" % kova.PtyProcessUnicode
