// The entry of a worker whose result the feed owner on the desktop reads
// back: a readable-article projection. It runs the module as an ordinary
// worker does, then refuses anything that is not a whole projection, so a
// faulty module fails its job instead of handing the owner half an article.
import { isMainThread, workerData } from 'node:worker_threads';

import { runModule } from './ordinary-worker.mjs';

const TEXTS = ['title', 'siteName', 'author', 'excerpt', 'contentHtml', 'language', 'publishedAt'];

export function checkProjection(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('projection is not an object');
  for (const key of TEXTS) {
    if (value[key] !== null && typeof value[key] !== 'string') throw new Error(`projection ${key} invalid`);
  }
  if (typeof value.contentHtml !== 'string') throw new Error('projection has no content');
  if (!Array.isArray(value.images) ||
      !value.images.every((image) => image && typeof image.url === 'string' && typeof image.assetId === 'string')) {
    throw new Error('projection images invalid');
  }
  return value;
}

if (!isMainThread && workerData && workerData.entry === 'feed-owner') await runModule(checkProjection);
