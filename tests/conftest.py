import pytest


@pytest.fixture
def url_module():
    """velorak.pipeline.url, with its namespace restored after the test."""
    import velorak.pipeline.url as module

    saved = dict(vars(module))
    yield module
    vars(module).clear()
    vars(module).update(saved)


@pytest.fixture
def pagesift_module():
    """velorak.pipeline.pagesift, with its namespace restored after the test."""
    import velorak.pipeline.pagesift as module

    saved = dict(vars(module))
    yield module
    vars(module).clear()
    vars(module).update(saved)
