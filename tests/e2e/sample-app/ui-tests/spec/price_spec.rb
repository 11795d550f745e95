require_relative "../lib/shop"

# One of these examples fails on purpose: the agent must report this script as failed.
RSpec.describe "discounts" do
  let(:cart) { Shop::Cart.new.add(Shop::Item.new("lamp", 2000)) }

  it "takes ten percent off" do
    expect(cart.discounted_total_cents(10)).to eq(1800)
  end

  it "takes a quarter off (deliberately wrong expectation)" do
    expect(cart.discounted_total_cents(25)).to eq(1600)
  end
end
