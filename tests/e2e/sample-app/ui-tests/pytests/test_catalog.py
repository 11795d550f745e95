import pytest

from catalog import price_of


def test_known_prices():
    assert price_of("apple") == 120
    assert price_of("lamp") == 2000


def test_unknown_item_raises():
    with pytest.raises(KeyError):
        price_of("piano")
