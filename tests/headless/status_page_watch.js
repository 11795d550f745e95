// A person's browser on the agent's status page: opened once, never reloaded, it must show the
// first test's name, then a line of its output as it comes, then the test's result row.
//   node status_page_watch.js URL FIRST_SPEC OUTPUT_LINE HEADED_SPEC SCREENSHOT_OR_EMPTY
// Prints one JSON object: what was seen and when (milliseconds since the page opened).
const path = require('path');
const modules = process.env.PLAYWRIGHT_MODULES;
const { chromium } = require(path.join(modules, '@playwright', 'test'));

const [url, firstSpec, outputLine, headedSpec, screenshot] = process.argv.slice(2);
const limit = { timeout: 180000, polling: 100 };

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true });
  const seen = { navigations: 0 };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1500 } });
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) seen.navigations += 1; });
    const opened = Date.now();
    const at = () => Date.now() - opened;
    await page.goto(url);
    await page.waitForFunction((n) => document.getElementById('test').textContent.includes(n), firstSpec, limit);
    seen.testShown = at();
    await page.waitForFunction((l) => document.getElementById('output').textContent.includes(l), outputLine, limit);
    seen.outputShown = at();
    require('fs').writeFileSync(path.join(process.env.MARK_DIR, 'browser-saw-output'), '');
    seen.testStillRunning = await page.evaluate((n) => document.getElementById('test').textContent.includes(n), firstSpec);
    await page.waitForFunction((n) => [...document.querySelectorAll('#results tr')]
      .some((tr) => tr.children[1].textContent === n), firstSpec, limit);
    seen.resultShown = at();
    seen.firstRow = await page.evaluate((n) => {
      const tr = [...document.querySelectorAll('#results tr')].find((r) => r.children[1].textContent === n);
      return { outcomeClass: tr.children[2].className, outcome: tr.children[2].textContent };
    }, firstSpec);
    // The headed test: the screen picture, live, while it runs.
    await page.waitForFunction((n) => document.getElementById('test').textContent.includes(n), headedSpec, limit);
    await page.waitForFunction(() => {
      const img = document.querySelector('#screenBody img');
      return img && img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0;
    }, null, limit);
    // The picture shows the headed browser's page (its green background) once it is up.
    await page.waitForFunction(() => {
      const img = document.querySelector('#screenBody img');
      if (!img || !img.complete || !img.naturalWidth) return false;
      const c = document.createElement('canvas');
      c.width = 64; c.height = 36;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0, 64, 36);
      const d = g.getImageData(0, 0, 64, 36).data;
      let green = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 120 && d[i] < 100 && d[i + 2] < 150) green++;
      return green > 20;
    }, null, limit);
    seen.screenShowsPage = true;
    seen.screen = await page.evaluate(() => {
      const img = document.querySelector('#screenBody img');
      return { width: img.naturalWidth, height: img.naturalHeight };
    });
    seen.lang = await page.evaluate(() => document.documentElement.lang);
    seen.heading = await page.evaluate(() => document.querySelector('[data-t="Test output"]').textContent);
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
    seen.navigationsAtEnd = seen.navigations;
  } catch (e) {
    seen.error = String(e);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
})();
