"""Coverage-guided fuzzing of argument binding: every function, called with random
positional and keyword arguments (parameter names as literals, equal copies made at
run time, str subclasses with their own comparison, unknown and non-str names), against
a model of the binding rules: the same TypeError message, the same exception from a
name's comparison, or the body run with the arguments in parameter order.

    python fuzz/binding.py [libFuzzer options] [corpus dirs]
"""

import sys

import atheris

import common
import velorak.pipeline.pagesift as pagesift
import velorak.pipeline.url as url
from support import url_oracle


class Page:
    """A page that says who it is: evaluate gives its label, its one frame shows it."""

    def __init__(self, label):
        self.label = label
        self.url = "http://page.test/"
        self.frames = [self]

    def wait_for_load_state(self, **kwargs):
        pass

    def evaluate(self, script):
        return self.label

    def content(self):
        return self.label


def evaluate_model(page):
    return page.label


def frame_page(label):
    page = Page(label)
    page.frames = [type("Frame", (), {"url": label, "wait_for_load_state": lambda self, **k: None,
                                      "content": lambda self: label})()]
    return page


def extract_frames_model(page):
    return [(page.label, page.label)]


FUNCTIONS = [
    # (function, parameter names, what the body gives for bound values)
    (url.normalize_url, ("url", "reference_url"), url_oracle.normalize_url),
    (pagesift.evaluate_dom_html, ("page",), evaluate_model),
    (pagesift.extract_iframe_contents, ("page",), extract_frames_model),
    (pagesift._load_script, (), pagesift._load_script),
]
PARAMETER_NAMES = ["url", "reference_url", "page"]
OTHER_NAMES = ["pag", "urlx", "", "URL", "reference", "url\x00", "\u00fcrl", "self", "timeout"]


def subclass(**members):
    return type("Name", (str,), {"__hash__": str.__hash__, **members})


class Refused(Exception):
    pass


def refuse(self, other):
    raise Refused("compared")


NAME_KINDS = [
    lambda text: text,                               # as written: interned for identifiers
    lambda text: "".join(list(text)) + "",           # equal, made at run time
    lambda text: subclass()(text),                   # str's own comparison
    lambda text: subclass(__eq__=refuse)(text),
    lambda text: subclass(__eq__=lambda s, o: NotImplemented)(text),
    lambda text: subclass(__eq__=lambda s, o: True)(text),
    lambda text: subclass(__eq__=lambda s, o: str.__ne__(s, o))(text),
]


def count_error(name, expected, given):
    plural = "" if expected == 1 else "s"
    return TypeError(f"{name}() takes exactly {expected} positional argument{plural} ({given} given)")


def bind(name, parameters, args, kwargs):
    """The bound values in parameter order, or the exception the binding raises."""
    if any(not isinstance(key, str) for key in kwargs):
        return TypeError("keywords must be strings")  # the interpreter's, before the call
    if not parameters:
        if kwargs:
            return TypeError(f"{name}() takes no keyword arguments")
        if args:
            return TypeError(f"{name}() takes no arguments ({len(args)} given)")
        return []
    count, given = len(parameters), len(args)
    if not kwargs:
        return list(args) if given == count else count_error(name, count, given)
    if given > count:
        return count_error(name, count, given)
    bound = list(args) + [None] * (count - given)
    filled = [True] * given + [False] * (count - given)

    def find(keyword, positions):
        for i in positions:
            if type(keyword) is str:
                if keyword == parameters[i]:
                    return i
            elif keyword is not sys.intern(parameters[i]):
                if parameters[i] == keyword:  # the subclass's comparison, as the call makes it
                    return i
        return None

    for keyword, value in kwargs.items():
        try:
            position = find(keyword, range(given, count))
            if position is None:
                text = str.__str__(keyword)
                if find(keyword, range(given)) is not None:
                    return TypeError(f"{name}() got multiple values for keyword argument '{text}'")
                return TypeError(f"{name}() got an unexpected keyword argument '{text}'")
        except Refused as exc:
            return exc
        bound[position], filled[position] = value, True
    if not all(filled):
        return count_error(name, count, filled.index(False))
    return bound


def values(fdp, count, parameters):
    made = []
    for i in range(count):
        label = f"v{i}-{fdp.ConsumeIntInRange(0, 9)}"
        made.append(frame_page(label) if "page" in parameters else f" /{label} ")
    return made


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    fn, parameters, body = fdp.PickValueInList(FUNCTIONS)
    name = fn.__name__
    args = values(fdp, fdp.ConsumeIntInRange(0, 4), parameters)
    kwargs = {}
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if fdp.ConsumeIntInRange(0, 15) == 0:
            keyword = fdp.ConsumeIntInRange(0, 3)
        else:
            text = fdp.PickValueInList(PARAMETER_NAMES + OTHER_NAMES) if fdp.ConsumeBool() \
                else fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 6))
            keyword = fdp.PickValueInList(NAME_KINDS)(text)
        try:
            kwargs[keyword] = values(fdp, 1, parameters)[0]
        except Refused:  # a name of equal hash is in the dict already: no second entry
            pass

    bound = bind(name, parameters, args, kwargs)
    expected = (("raise", type(bound), str(bound)) if isinstance(bound, BaseException)
                else common.outcome(body, bound))
    got = common.outcome(fn, args, kwargs)
    if got != expected:
        raise AssertionError(f"{name}(*{args!r}, **{kwargs!r}): got {got!r}, expected {expected!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
