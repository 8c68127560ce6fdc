"""Fake page, frame, URL and logger objects that record every use in one log.

Each fake writes a `Call` into a shared `CallLog` whenever one of its members
is read or called, keeping the very argument objects so that tests can check
identity. What a member gives is configured per fake:

- a plain value is returned;
- `Raises(error)` raises it (an exception class is instantiated at each use,
  an instance is raised as it is);
- `Effect(fn)` calls `fn(*args, **kwargs)` and returns its result;
- `MISSING` makes the member absent, so that looking it up is an AttributeError.
"""

import sys


class _Missing:
    def __repr__(self):
        return "MISSING"


MISSING = _Missing()


class Raises:
    def __init__(self, error):
        self.error = error

    def make(self):
        return self.error() if isinstance(self.error, type) else self.error

    def __repr__(self):
        return f"Raises({self.error!r})"


class Effect:
    def __init__(self, fn):
        self.fn = fn


class Call:
    """One use of a member: who, which member, the exact arguments, and the
    exception being handled (`sys.exc_info()`) at that moment."""

    __slots__ = ("owner", "name", "args", "kwargs", "exc_info")

    def __init__(self, owner, name, args, kwargs):
        self.owner = owner
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.exc_info = sys.exc_info()

    @property
    def step(self):
        return f"{self.owner.label}.{self.name}"

    def __repr__(self):
        arguments = [repr(a) for a in self.args]
        arguments += [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{self.step}({', '.join(arguments)})"


class CallLog(list):
    def steps(self):
        """The log as "owner.member" strings, in order."""
        return [call.step for call in self]

    def of(self, step):
        return [call for call in self if call.step == step]


def _answer(result, args, kwargs):
    if isinstance(result, Raises):
        raise result.make()
    if isinstance(result, Effect):
        return result.fn(*args, **kwargs)
    return result


class _Method:
    """A recorded method; absent when its configured result is MISSING."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, fake, owner=None):
        if fake is None:
            return self
        name = self.name
        if fake.results.get(name) is MISSING:
            raise AttributeError(f"{type(fake).__name__!r} object has no attribute {name!r}")

        def method(*args, **kwargs):
            fake.log.append(Call(fake, name, args, kwargs))
            return _answer(fake.results.get(name), args, kwargs)

        return method


class _Attribute:
    """A recorded attribute read (a property)."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, fake, owner=None):
        if fake is None:
            return self
        result = fake.results.get(self.name)
        if result is MISSING:
            raise AttributeError(f"{type(fake).__name__!r} object has no attribute {self.name!r}")
        fake.log.append(Call(fake, self.name, (), {}))
        return _answer(result, (), {})

    def __set__(self, fake, value):
        raise AttributeError(f"use configure({self.name}=...)")


class Fake:
    def __init__(self, log, label, **results):
        self.log = log
        self.label = label
        self.results = {}
        self.configure(**results)

    def configure(self, **results):
        for name in results:
            if not isinstance(type(self).__dict__.get(name), (_Method, _Attribute)):
                raise TypeError(f"{type(self).__name__} has no member {name!r}")
        self.results.update(results)
        return self

    def __repr__(self):
        return f"<{type(self).__name__} {self.label}>"


class FakePage(Fake):
    url = _Attribute()
    frames = _Attribute()
    evaluate = _Method()
    content = _Method()


class FakeFrame(Fake):
    wait_for_load_state = _Method()
    url = _Attribute()
    content = _Method()


class FakeLogger(Fake):
    debug = _Method()


class FakeScriptFile(Fake):
    read_text = _Method()


class FakeScriptDir(Fake):
    """A directory whose `/` is recorded and gives `results["/"]`."""

    def __truediv__(self, other):
        self.log.append(Call(self, "/", (other,), {}))
        return _answer(self.results.get("/"), (other,), {})

    def configure(self, **results):
        slash = results.pop("slash", MISSING)
        if slash is not MISSING:
            self.results["/"] = slash
        return super().configure(**results)


class Url:
    """A URL that is not a str: its `==` and `startswith` are recorded.

    By default they answer as for `text`; `eq=` and `startswith=` override the
    answer (a value, `Raises` or `Effect`).
    """

    __hash__ = object.__hash__

    def __init__(self, log, text, label=None, *, eq=MISSING, startswith=MISSING):
        self.log = log
        self.text = text
        self.label = label or text
        self.eq = eq
        self.starts = startswith

    def __eq__(self, other):
        self.log.append(Call(self, "__eq__", (other,), {}))
        if self.eq is not MISSING:
            return _answer(self.eq, (other,), {})
        return self.text == (other.text if isinstance(other, Url) else other)

    def startswith(self, *args, **kwargs):
        self.log.append(Call(self, "startswith", args, kwargs))
        if self.starts is not MISSING:
            return _answer(self.starts, args, kwargs)
        return self.text.startswith(*args, **kwargs)

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Url({self.text!r})"
