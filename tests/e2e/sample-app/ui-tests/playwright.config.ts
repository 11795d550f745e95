// Playwright Test in this checkout drives the system's Chromium: nothing is downloaded.
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: './playwright',
  timeout: 60000,
  retries: 0,
  workers: 1,
  outputDir: process.env.TEMP ? `${process.env.TEMP}/playwright-output` : undefined,
  use: {
    launchOptions: { executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium' },
  },
});
