// The person's rating of an answer: 有用 or 没用, pressed again to take it
// back. The agent host keeps it with the answer.
import { h } from "../dom";
import { ratable, type Message, type Rating } from "./conversation-model";

export function nextRating(current: Rating | undefined, pressed: "up" | "down"): Rating {
  return current === pressed ? null : pressed;
}

export function ratingButtons(message: Message, rate: (rating: Rating) => void): HTMLElement | null {
  if (!ratable(message)) return null;
  const button = (which: "up" | "down", mark: string, label: string) =>
    h("button", { class: `agent-rate agent-rate-${which}${message.rating === which ? " pressed" : ""}`, "aria-pressed": String(message.rating === which), title: label, "aria-label": label,
      onclick: () => rate(nextRating(message.rating, which)) }, mark);
  return h("span", { class: "agent-rating", "data-rating": message.rating ?? "" }, button("up", "有用", "这个回答有用"), button("down", "没用", "这个回答没用"));
}
