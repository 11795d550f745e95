'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');

function basketTotal(lines) {
  return lines.reduce((sum, line) => sum + line.quantity * line.priceCents, 0);
}

function writeProbe() {
  const dir = process.env.E2E_PROBE_DIR;
  if (!dir) return;
  const names = ['AGENT_NAME', 'RUN_IN_TANDREL_AGENT', 'TD_TEST_REPORT_DIR', 'TANDREL_SERVER', 'BROWSER',
    'BROWSER_HEADLESS', 'HOME', 'PATH', 'TEMP', 'TMP', 'NODE_PATH', 'E2E_PROBE_DIR', 'SHOP_GREETING',
    'OTHER_ONLY', 'E2E_INHERITED'];
  const env = {};
  for (const name of names) env[name] = name in process.env ? process.env[name] : null;
  fs.writeFileSync(path.join(dir, 'mocha.json'), JSON.stringify({ framework: 'mocha', cwd: process.cwd(), env }));
}

describe('basket', function () {
  it('sums quantity times price', function () {
    assert.strictEqual(basketTotal([{ quantity: 2, priceCents: 120 }, { quantity: 1, priceCents: 95 }]), 335);
    writeProbe();
  });

  it('is zero when empty', function () {
    assert.strictEqual(basketTotal([]), 0);
  });
});
