// What the account-management extension offers in this run: its surface
// says whether accounts are available and which of sign-in, the profile and
// sign-out the screens may show. The accounts screens ask it before they
// draw; the operations themselves run in the desktop, which keeps the tokens.
import { commands } from "../commands";
import { ExtensionActivation } from "../extension-activation";

export type AccountOperation = "sign-in" | "profile" | "sign-out";

export interface AccountSurface {
  available: boolean;
  operations: AccountOperation[];
}

export const NO_ACCOUNTS: AccountSurface = { available: false, operations: [] };

const OPERATIONS = new Set<string>(["sign-in", "profile", "sign-out"]);

// The surface's answer as far as it is well formed; anything else offers nothing.
export function surfaceOf(answer: unknown): AccountSurface {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  if (a.available !== true || !Array.isArray(a.operations)) return NO_ACCOUNTS;
  return { available: true, operations: a.operations.filter((o): o is AccountOperation => typeof o === "string" && OPERATIONS.has(o)) };
}

export const offers = (surface: AccountSurface, operation: AccountOperation): boolean =>
  surface.available && surface.operations.includes(operation);

// Module-local: the account application's activation, used only by the observation below.
const activation = new ExtensionActivation("ostrel.account-management");

export async function observeAccountSurface(again = true): Promise<AccountSurface> {
  const observe = () => commands.vesko_rpc_v1<unknown>({ method: "surface.observe", input: { surfaceId: "account-management" } });
  await activation.ensure();
  try {
    return surfaceOf(await observe());
  } catch (error) {
    // A runtime started again knows nothing of the earlier activation.
    if (!again || !(error instanceof Error) || !error.message.includes("account_management_inactive")) throw error;
    activation.forget();
    return observeAccountSurface(false);
  }
}
