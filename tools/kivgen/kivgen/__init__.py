"""kivgen: turns the interface descriptions of the Vorn modules into code.

A description is loaded once, with its includes, into the typed model of
:mod:`kivgen.model` (see :func:`kivgen.loader.load_module`); every kind of output
(:mod:`kivgen.outputs`) is a set of Jinja2 templates rendered over that model.
"""
