import { test, expect } from '@playwright/test';
import * as fs from 'fs';
import * as path from 'path';
import { pathToFileURL } from 'url';
import { writeProbe } from './probe';

test('adds a teapot to the basket', async ({ page }) => {
  await page.goto(pathToFileURL(path.join(__dirname, 'shop.html')).href);
  await expect(page).toHaveTitle('Sample Shop');
  await page.click('#add');
  await expect(page.locator('#count')).toHaveText('1');

  // The agent zips the PNG files of <results>/screenshots and sends them with the result.
  const folder = path.join(process.env.TD_TEST_REPORT_DIR || 'test-results', 'screenshots');
  fs.mkdirSync(folder, { recursive: true });
  const shot = path.join(folder, 'shop-page.png');
  await page.screenshot({ path: shot });
  writeProbe(await page.evaluate(() => navigator.userAgent), [shot]);
});
