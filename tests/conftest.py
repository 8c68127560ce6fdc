import asyncio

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


@pytest.fixture
def snapshot_module():
    """velorak.pipeline.snapshot, with its namespace restored after the test."""
    import velorak.pipeline.snapshot as module

    with restored(module):
        yield module


@pytest.fixture
def without_running_loop():
    """No event loop marked as running in this thread, for tests that start their own.

    Playwright's sync API, which the browser tests start once per session, keeps its
    loop marked as running in the main thread for the rest of the session, and
    asyncio.run() refuses to start beside it.
    """
    running = asyncio._get_running_loop()
    asyncio._set_running_loop(None)
    try:
        yield
    finally:
        asyncio._set_running_loop(running)
