// Records what the agent gave this test: working folder, environment, browser, screenshots.
import * as crypto from 'crypto';
import * as fs from 'fs';
import * as path from 'path';

// Not PATH: npx puts the package's own bin folders in front of it.
const NAMES = ['AGENT_NAME', 'RUN_IN_TANDREL_AGENT', 'TD_TEST_REPORT_DIR', 'TANDREL_SERVER', 'BROWSER',
  'BROWSER_HEADLESS', 'HOME', 'TEMP', 'TMP', 'NODE_PATH', 'E2E_PROBE_DIR', 'SHOP_GREETING',
  'OTHER_ONLY', 'E2E_INHERITED', 'PLAYWRIGHT_JUNIT_OUTPUT_NAME'];

export function writeProbe(userAgent: string, screenshots: string[]): void {
  const dir = process.env.E2E_PROBE_DIR;
  if (!dir) return;
  const env: Record<string, string | null> = {};
  for (const name of NAMES) env[name] = name in process.env ? (process.env[name] as string) : null;
  const shots: Record<string, string> = {};
  for (const file of screenshots)
    shots[path.basename(file)] = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  fs.writeFileSync(path.join(dir, 'playwright.json'),
    JSON.stringify({ framework: 'playwright', cwd: process.cwd(), env, userAgent, screenshots: shots }));
}
