#pragma once

// What kiv-python-core gives the Python modules. The core is built as they are, with hidden
// symbols (the binding layer's classes it uses are each module's own), and shows only this.
#define KIV_PYTHON_CORE __attribute__((visibility("default")))
