import pytest

from support import url_oracle


@pytest.fixture
def oracle():
    """The pure-Python normalize_url's module, with its namespace restored after the test."""
    saved = dict(vars(url_oracle))
    yield url_oracle
    vars(url_oracle).clear()
    vars(url_oracle).update(saved)
