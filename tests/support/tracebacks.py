"""The traceback entries a module's failure carries."""


def entries_in(error, source):
    """(function name, line) of each entry of `error`'s traceback in the file `source`."""
    found, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == source:
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found
