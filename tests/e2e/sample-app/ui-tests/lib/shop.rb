# A tiny shop model shared by the RSpec examples and the Cucumber steps.
module Shop
  Item = Struct.new(:name, :price_cents)

  class Cart
    attr_reader :items

    def initialize
      @items = []
    end

    def add(item, quantity = 1)
      raise ArgumentError, "quantity must be positive" unless quantity.positive?
      quantity.times { @items << item }
      self
    end

    def total_cents
      @items.sum(&:price_cents)
    end

    def discounted_total_cents(percent)
      (total_cents * (100 - percent) / 100.0).round
    end
  end

  # Writes what the test process saw, for the end-to-end suite to compare with the agent's settings.
  def self.write_probe(framework)
    dir = ENV["E2E_PROBE_DIR"]
    return if dir.nil? || dir.empty?
    require "json"
    names = %w[AGENT_NAME RUN_IN_TANDREL_AGENT TD_TEST_REPORT_DIR TANDREL_SERVER BROWSER BROWSER_HEADLESS
               HOME PATH TEMP TMP NODE_PATH E2E_PROBE_DIR SHOP_GREETING OTHER_ONLY E2E_INHERITED]
    env = names.to_h { |n| [n, ENV[n]] }
    File.write(File.join(dir, "#{framework}.json"), JSON.generate({ "framework" => framework, "cwd" => Dir.pwd, "env" => env }))
  end
end
