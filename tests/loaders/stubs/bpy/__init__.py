"""A small stand-in for Blender's bpy module: records what is called.

Behaviour is steered through `control`: operator names listed in
`control.failing` raise RuntimeError when called; those in
`control.cancelled` answer {'CANCELLED'}, as Blender's operators do when
they fail without raising.
"""

import types as _types


class _Control:
    def __init__(self):
        self.reset()

    def reset(self):
        self.calls = []          # (operator name, keyword arguments)
        self.failing = set()
        self.cancelled = set()
        self.timers = []         # (function, first_interval)
        self.registered = []     # classes passed to utils.register_class


control = _Control()


class _Operator:
    def __init__(self, name):
        self._name = name

    def __call__(self, *args, **kwargs):
        control.calls.append((self._name, kwargs))
        if self._name in control.failing:
            raise RuntimeError("%s failed" % self._name)
        if self._name in control.cancelled:
            return {'CANCELLED'}
        return {'FINISHED'}


class _OperatorGroup:
    def __init__(self, group):
        self._group = group

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Operator("%s.%s" % (self._group, name))


class _Ops:
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _OperatorGroup(name)


ops = _Ops()


class _Timers:
    def register(self, function, first_interval=0.0, persistent=False):
        control.timers.append((function, first_interval))


app = _types.SimpleNamespace(timers=_Timers(), version=(4, 2, 0))


class Operator:
    def __init__(self):
        self.reports = []

    def report(self, kind, message):
        self.reports.append((set(kind), message))


class Panel:
    pass


types = _types.SimpleNamespace(Operator=Operator, Panel=Panel)


def _property(**kwargs):
    return ("StringProperty", kwargs)


props = _types.SimpleNamespace(StringProperty=_property)


def _register_class(cls):
    control.registered.append(cls)


def _unregister_class(cls):
    control.registered.remove(cls)


utils = _types.SimpleNamespace(register_class=_register_class, unregister_class=_unregister_class)
