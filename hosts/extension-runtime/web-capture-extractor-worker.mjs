// The web clipper's extractor: the page a person (or the agent) asked to
// clip, read with the same readable-article extraction as the feed's
// articles (feed-article-worker.mjs), so a clipped page and the same page
// arriving through a feed become the same article. The runtime host runs it
// in a worker thread of its own, under the same time and heap bounds.
import { isMainThread, parentPort, workerData } from 'node:worker_threads';

import { extractArticle } from './feed-article-worker.mjs';

if (!isMainThread && workerData && workerData.webCapture) {
  const { html, url } = workerData.webCapture;
  parentPort.postMessage(JSON.stringify(extractArticle(html, url)));
}
