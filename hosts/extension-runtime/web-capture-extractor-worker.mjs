// The web clipper's extractor: the page a person (or the agent) asked to
// clip, read with the same readable-article extraction as the feed's
// articles (feed-article-worker.mjs), so a clipped page and the same page
// arriving through a feed become the same article. The runtime host runs it
// as an ordinary worker module, under the bounds its runtime manifest gives.
import { extractArticle } from './feed-article-worker.mjs';

export const run = ({ html, url }) => extractArticle(html, url);
