// The agent's model configuration as every screen shares it: the settings
// say when they changed it, and each conversation view (the right panel's
// among them, which stays mounted while settings are shown) reads its
// models again at once.
type Listener = () => void;
// Module-local: a change event with no state of its own; modelsChanged raises it, views subscribe with onModelsChanged.
const listeners = new Set<Listener>();

export function onModelsChanged(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function modelsChanged(): void {
  for (const listener of [...listeners]) listener();
}
