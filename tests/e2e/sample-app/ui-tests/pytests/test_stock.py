from catalog import in_stock


def test_apples_are_in_stock():
    assert in_stock("apple")


def test_pears_are_in_stock():
    # Fails on purpose: the agent must report this script as failed.
    assert in_stock("pear"), "pears are sold out"
