import pytest

from support import url_oracle
from support.namespaces import restored


@pytest.fixture
def oracle():
    """The pure-Python normalize_url's module, with its namespace restored after the test."""
    with restored(url_oracle):
        yield url_oracle
