// The reader surface: answers "surface.observe" for surface "reader" with the
// activation of the ostrel.reader application.
import { surfaceProvider } from './surface-provider.mjs';

export default surfaceProvider({ packageId: 'ostrel.reader', surfaceId: 'reader' });
