import { imagesSettled, type PendingImage } from "./image-settle";

class FakeImage extends EventTarget implements PendingImage {
  constructor(readonly complete: boolean) {
    super();
  }
}

// Every promise callback queued so far has run once this resolves (a
// macrotask runs only after the microtask queue is empty).
const drained = () => new Promise<void>((done) => setTimeout(done, 0));

describe("conversion images", () => {
  it.each([
    ["a loaded image", ["load"]],
    ["a broken image", ["error"]],
    ["one loaded, one broken", ["load", "error"]],
  ])("%s lets the page settle", async (_name, outcomes) => {
    const images = outcomes.map(() => new FakeImage(false));
    let settled = false;
    void imagesSettled(images).then(() => {
      settled = true;
    });
    await drained();
    expect(settled).toBe(false);
    images.forEach((image, i) => image.dispatchEvent(new Event(outcomes[i])));
    await drained();
    expect(settled).toBe(true);
  });

  it("does not wait for images that are already complete", async () => {
    let settled = false;
    void imagesSettled([new FakeImage(true)]).then(() => {
      settled = true;
    });
    await drained();
    expect(settled).toBe(true);
  });
});
