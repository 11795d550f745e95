"""A tiny catalogue for the pytest scripts of the sample shop."""

PRICES = {"apple": 120, "pear": 95, "lamp": 2000}
STOCK = {"apple": 12, "pear": 0, "lamp": 3}


def price_of(name):
    return PRICES[name]


def in_stock(name):
    return STOCK.get(name, 0) > 0
