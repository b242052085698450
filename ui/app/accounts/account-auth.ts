// The two account commands as the screens call them: the in-app flows
// and the profile and administration endpoints, both for the environment
// this page was built for.
import { commands } from "../commands";

export const ENVIRONMENT = "production";

export function auth<T>(operation: string, params: Record<string, unknown>): Promise<T> {
  return commands.account_native_auth<T>({ request: { operation, params }, expectedEnvironment: ENVIRONMENT });
}

export function accountApi<T>(operation: string, params: Record<string, unknown>): Promise<T> {
  return commands.account_api<T>({ request: { operation, params }, expectedEnvironment: ENVIRONMENT });
}
