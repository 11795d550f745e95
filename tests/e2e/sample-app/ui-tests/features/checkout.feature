Feature: Checkout
  A customer pays for what is in the cart.

  Scenario: Paying for two apples and a pear
    Given an empty cart
    When I add 2 "apple" at 120 cents
    And I add 1 "pear" at 95 cents
    Then the total is 335 cents
