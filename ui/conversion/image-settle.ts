// Waiting for the conversion document's images before it is printed. An
// image that fails to load settles as well as one that loads: the PDF is
// printed without it rather than never.
export interface PendingImage {
  readonly complete: boolean;
  addEventListener(type: "load" | "error", listener: () => void, options: { once: true }): void;
}

export function imagesSettled(images: readonly PendingImage[]): Promise<void> {
  const pending = images.filter((image) => !image.complete);
  return Promise.all(
    pending.map(
      (image) =>
        new Promise<void>((done) => {
          image.addEventListener("load", () => done(), { once: true });
          image.addEventListener("error", () => done(), { once: true });
        }),
    ),
  ).then(() => undefined);
}
