import { test, expect } from '@playwright/test';
import * as path from 'path';
import { pathToFileURL } from 'url';

test('a basket that starts full (fails on purpose)', async ({ page }) => {
  await page.goto(pathToFileURL(path.join(__dirname, 'shop.html')).href);
  expect(await page.locator('#count').textContent()).toBe('3');
});
