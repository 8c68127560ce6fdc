import pytest

from support.namespaces import restored


@pytest.fixture
def url_module():
    """velorak.pipeline.url, with its namespace restored after the test."""
    import velorak.pipeline.url as module

    with restored(module):
        yield module


@pytest.fixture
def pagesift_module():
    """velorak.pipeline.pagesift, with its namespace restored after the test."""
    import velorak.pipeline.pagesift as module

    with restored(module):
        yield module


@pytest.fixture
def pagesift_async_module():
    """velorak.pipeline.pagesift_async, with its namespace restored after the test."""
    import velorak.pipeline.pagesift_async as module

    with restored(module):
        yield module
