require_relative "../../lib/shop"

Given("an empty cart") do
  @cart = Shop::Cart.new
end

When(/^I add (\d+) "([^"]+)" at (\d+) cents$/) do |quantity, name, price|
  @cart.add(Shop::Item.new(name, price.to_i), quantity.to_i)
end

Then(/^the total is (\d+) cents$/) do |total|
  raise "expected #{total}, got #{@cart.total_cents}" unless @cart.total_cents == total.to_i
  Shop.write_probe("cucumber")
end
