require_relative "../lib/shop"

RSpec.describe Shop::Cart do
  let(:apple) { Shop::Item.new("apple", 120) }
  let(:pear) { Shop::Item.new("pear", 95) }

  it "adds up the prices of its items" do
    cart = Shop::Cart.new.add(apple, 2).add(pear)
    expect(cart.total_cents).to eq(335)
    Shop.write_probe("rspec")
  end

  it "refuses a quantity of zero" do
    expect { Shop::Cart.new.add(apple, 0) }.to raise_error(ArgumentError, /positive/)
  end
end
